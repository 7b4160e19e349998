# The application layer's include check (luram_layer_check in the top
# CMakeLists.txt): FILES, the library's sources and headers, and ABOVE, the
# folders of the layers above it, each "|"-separated; ROOT names the files
# in the message. Fails naming every include of a folder above; on success
# touches STAMP.
string(REPLACE "|" ";" files "${FILES}")
string(REPLACE "|" ";" above "${ABOVE}")
set(wrong "")
foreach(file ${files})
  file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"internal/[^\"]+\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" header "${line}")
    foreach(folder ${above})
      string(FIND "${header}" "${folder}/" at)
      if(at EQUAL 0)
        file(RELATIVE_PATH name ${ROOT} ${file})
        string(APPEND wrong "\n  ${name} includes ${header}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(wrong)
  message(FATAL_ERROR "an include reaches a layer above its library's:${wrong}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
