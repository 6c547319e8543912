// Linked into a shared library together with one folder's library and only
// the libraries it may use; a call into any other folder is then an
// undefined symbol and the build fails.
