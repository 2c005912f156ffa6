# The device store, against the in-process development portal.
if(PELMAR_BUILD_DEVPORTAL)
  pelmar_add_test(device_store_test
    SOURCES device_store_test.cpp
    LIBS pelmar_profile pelmar_devportal)
endif()
