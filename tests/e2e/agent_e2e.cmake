# The controller's connect and switch through its socket, end to end in the
# sandbox (root only; skipped otherwise).
add_executable(agent_request agent_request.cpp)
target_link_libraries(agent_request PRIVATE pelmar_agent_protocol pelmar_warnings)
if(TARGET pelmar-devportal)
  pelmar_add_test(agent_e2e_test
    SOURCES agent_e2e_test.cpp
    LABELS e2e
    NEEDS_BINARY)
  target_compile_definitions(agent_e2e_test PRIVATE PELMAR_E2E_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  add_dependencies(agent_e2e_test pelmar-devportal agent_request)
endif()
