# Read by cpack before it writes the package. The DEB generator writes each folder of the package
# with its permissions less the umask of the process that runs cpack: under a umask such as 027
# the folders new to the system (/usr/lib/veltrano, /usr/libexec/veltrano, ...) would be 0750,
# and the application closed to the desktop users it is for. Such a package is not written.
execute_process(COMMAND sh -c umask OUTPUT_VARIABLE veltrano_umask OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT veltrano_umask MATCHES "^0*[0-7]?[02][02]$")
  message(FATAL_ERROR "the umask is ${veltrano_umask}: the package's folders would be closed to the desktop users. "
                      "Build the package under umask 022 (scripts/package does).")
endif()
