# klv_expose_folder(target SCOPE folder...)
#   Headers are included by their path from the top of the tree ("package/fw_package.h").
#   Instead of the whole tree, each target sees only the folders it exposes and those of
#   the libraries it links: every folder gets an include root of its own in the build
#   tree holding one link to it, so a header of a library that is not linked is not found.
function(klv_expose_folder target scope)
  foreach(folder IN LISTS ARGN)
    string(REPLACE "/" "_" name ${folder})
    set(root ${CMAKE_BINARY_DIR}/include-roots/${name})
    set(link ${root}/${folder})
    if(NOT EXISTS ${link})
      get_filename_component(parent ${link} DIRECTORY)
      file(MAKE_DIRECTORY ${parent})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${link} SYMBOLIC)
    endif()
    target_include_directories(${target} ${scope} ${root})
  endforeach()
endfunction()
