# The Node.js and npm the web interface is built and tested with: the project's own, which
# scripts/install-deps puts in OSTRAND_NODE_DIR when the machine's is too old, before PATH.
# Also runs alone (cmake [-DOSTRAND_NODE_DIR=<dir>] -P find_node.cmake) and prints what it found.
if(NOT OSTRAND_NODE_DIR)
  if(DEFINED ENV{OSTRAND_NODE_DIR})
    set(OSTRAND_NODE_DIR $ENV{OSTRAND_NODE_DIR})
  else()
    set(OSTRAND_NODE_DIR /usr/local/lib/ostrand/node)
  endif()
endif()
find_program(NODE_EXECUTABLE node HINTS ${OSTRAND_NODE_DIR}/bin)
find_program(NPM_EXECUTABLE npm HINTS ${OSTRAND_NODE_DIR}/bin)
if(CMAKE_SCRIPT_MODE_FILE)
  message("node=${NODE_EXECUTABLE}")
  message("npm=${NPM_EXECUTABLE}")
endif()
