include(GoogleTest)

# ostrand_test(NAME <binary> SOURCES <files...> LIBS <targets...>)
# One GoogleTest binary per library; every test case becomes a CTest test.
function(ostrand_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# Sources of a folder tree split into library sources and *_test.cpp files. This is the one glob
# rule of the libraries: a library either lists its sources or takes every .cpp of its folder
# tree through this function (its CMakeLists.txt says which), and CMake looks again at each
# build (CONFIGURE_DEPENDS), so an added or removed file needs no edit here.
function(ostrand_sources dir out_lib out_test)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(lib "")
  set(tst "")
  foreach(f ${all})
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tst ${f})
    else()
      list(APPEND lib ${f})
    endif()
  endforeach()
  set(${out_lib} ${lib} PARENT_SCOPE)
  set(${out_test} ${tst} PARENT_SCOPE)
endfunction()
