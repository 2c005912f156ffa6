# Warnings for the project's own targets, and hardening: pelmar runs as root in one role.
add_library(pelmar_warnings INTERFACE)
target_compile_options(pelmar_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wold-style-cast -Wmissing-declarations
  # designated initializers that leave members at their defaults are intended
  -Wno-missing-field-initializers
  $<$<BOOL:${PELMAR_WERROR}>:-Werror>)

add_compile_options(-fstack-protector-strong -fPIE)
if(NOT PELMAR_SANITIZE)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
add_link_options(-pie -Wl,-z,relro,-z,now)
