# Each src/ folder's library exports an include root of its own,
# <build>/include/<target>/, holding one link named for the folder. So
# `#include "store/session.h"` resolves only in targets that link pelmar_store,
# and the compiler itself refuses a header of a library that is not linked.
function(pelmar_include_root target)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()
