# The device store and device removal, against the in-process development portal.
if(TARGET pelmar_devportal)
  pelmar_add_test(device_store_test
    SOURCES device_store_test.cpp
    LIBS pelmar_profile pelmar_devportal)
  pelmar_add_test(device_removal_test
    SOURCES device_removal_test.cpp
    LIBS pelmar_profile pelmar_devportal pelmar_test_management
    NEEDS_BINARY)
endif()
