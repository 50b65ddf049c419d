# The worker threads run the library's code; they are stopped and joined
# before R unmaps it, or one waking later would jump into freed memory.
.onUnload <- function(libpath) {
  .Call(C_pool_shutdown)
  library.dynam.unload("Velmora", libpath)
}
