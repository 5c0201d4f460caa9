# cmake -DSOURCE=<binaries/halvern> -DTARGET_DIR=<dir of the executable> -P carry_daemon.cmake
if(EXISTS "${SOURCE}")
  file(COPY "${SOURCE}" DESTINATION "${TARGET_DIR}")
else()
  file(REMOVE "${TARGET_DIR}/halvern")
endif()
