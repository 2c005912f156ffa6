# Each src/ folder's library exports an include root of its own,
# <build>/include/<target>/, holding one link named for the folder. So
# `#include "store/private_files.h"` resolves only in targets that link pelmar_store,
# and the compiler itself refuses a header of a library that is not linked.
# A nested folder keeps its path: src/agent/protocol is "agent/protocol/...".
function(pelmar_include_root target)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()
