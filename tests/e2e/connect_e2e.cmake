# Connect and switch end to end in the sandbox (root only; skipped otherwise).
if(TARGET pelmar-devportal)
  pelmar_add_test(connect_e2e_test
    SOURCES connect_e2e_test.cpp
    LABELS e2e
    NEEDS_BINARY)
  target_compile_definitions(connect_e2e_test PRIVATE PELMAR_E2E_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  add_dependencies(connect_e2e_test pelmar-devportal)
endif()
