# Installs what building, checking and demonstrating the package needs and the
# machine lacks: Debian's prebuilt r-cran-* packages when running as root on
# Debian, otherwise the configured CRAN mirror.
args <- commandArgs(trailingOnly = TRUE)
wanted <- if (length(args)) args else c("testthat", "knitr", "markdown")
missing <- wanted[!vapply(wanted, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  is_root <- identical(unname(Sys.info()[["effective_user"]]), "root")
  if (is_root && nzchar(Sys.which("apt-get"))) {
    debs <- paste0("r-cran-", tolower(missing))
    system2("apt-get", c("update", "-qq"), stdout = FALSE)
    for (deb in debs)
      system2("apt-get", c("install", "-y", "-qq", deb), stdout = FALSE, stderr = FALSE)
    missing <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  }
  if (length(missing)) {
    repos <- getOption("repos")
    if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@"))
      stop("no CRAN mirror is configured; set options(repos = ...)", call. = FALSE)
    lib <- Sys.getenv("R_LIBS_USER")
    if (!is_root && nzchar(lib)) {
      dir.create(lib, recursive = TRUE, showWarnings = FALSE)
      .libPaths(c(lib, .libPaths()))
    }
    install.packages(missing, lib = .libPaths()[1])
  }
  still <- wanted[!vapply(wanted, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still))
    stop("could not install: ", paste(still, collapse = ", "), call. = FALSE)
}
