# Prints the first library R can install into, creating the user library when
# no library on the search path is writable.
libs <- .libPaths()
ok <- libs[file.access(libs, 2) == 0]
if (!length(ok)) {
  ok <- Sys.getenv("R_LIBS_USER")
  dir.create(ok, recursive = TRUE, showWarnings = FALSE)
}
cat(normalizePath(ok[1]))
