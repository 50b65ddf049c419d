# Memory child. Rscript bench/memory.R make FILE N S   writes the fit's inputs;
#               Rscript bench/memory.R fit FILE MAXIT  fits them and prints
# "MEMORY,n,S,rss_before_kb,peak_kb,reset": the resident set just before the
# fit and the peak during it. The inputs come from an uncompressed file so
# that no freed generation temporaries sit in the allocator for the fit to
# reuse, and the kernel's peak counter is reset (5 to /proc/self/clear_refs)
# right before the call.
args <- commandArgs(trailingOnly = TRUE)
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
if (args[1] == "make") {
  source(file.path(bench_dir, "common.R"))
  d <- sqdist_data(as.numeric(args[3]), as.integer(args[4]), "wide")
  d$states <- NULL
  saveRDS(d, args[2], compress = FALSE)
  quit(save = "no")
}
maxit <- as.integer(args[3])
velmora_lib <- Sys.getenv("VELMORA_BENCH_VLIB")
library(Velmora, lib.loc = if (nzchar(velmora_lib)) velmora_lib else NULL)
fit <- Velmora:::C_thmm_fit
status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
d <- readRDS(args[2])
invisible(gc(full = TRUE))
before <- status_kb("VmRSS")
reset <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE },
                  error = function(e) FALSE, warning = function(w) FALSE)
r <- .Call(fit, d$O, NULL, d$G, NULL, d$init, d$trans, d$model, d$kappa,
           maxit, maxit, 0, 0L)
peak <- status_kb("VmHWM")
cat(sprintf("MEMORY,%.0f,%d,%.0f,%.0f,%s\n", nrow(d$O), nrow(d$G), before, peak, reset))
