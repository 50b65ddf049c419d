# Runs the R blocks of README.md in order, in one session and a scratch
# directory, as a reader pasting them would; stops at the first error.
# Usage: Rscript tools/check-readme.R [README.md]
args <- commandArgs(trailingOnly = TRUE)
path <- normalizePath(if (length(args)) args[1] else "README.md")
lines <- readLines(path)
opens <- grep("^```r\\s*$", lines)
closes <- grep("^```\\s*$", lines)
blocks <- lapply(opens, function(o) {
  end <- closes[closes > o][1]
  lines[seq.int(o + 1L, end - 1L)]
})
scratch <- tempfile("readme")
dir.create(scratch)
old <- setwd(scratch)
grDevices::pdf(NULL)
env <- new.env(parent = globalenv())
for (i in seq_along(blocks)) {
  cat(sprintf("-- block %d of %d (line %d)\n", i, length(blocks), opens[i]))
  exprs <- parse(text = blocks[[i]], keep.source = FALSE)
  for (e in exprs) withCallingHandlers(
    eval(e, env),
    warning = function(w) stop(sprintf("block %d warned: %s", i, conditionMessage(w)),
                               call. = FALSE))
}
setwd(old)
cat(sprintf("all %d R blocks ran\n", length(blocks)))
