# Writes the table of native modules (cmake -P, at build time): every function
# `extern "C" void janet_module_entry_<name>(JanetTable *env)` that a source file
# below src/ defines is one native module, its name the entry's with "_47_" read
# as "/" and "_45_" as "-". Adding a native module is writing its folder; the
# launcher, its registry prefixes and the image builder all take it from here.
#
#   cmake -DSRC=<src dir> -DTEMPLATE=<natives.cpp.in> -DOUT=<natives.cpp> -P natives.cmake
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE sources ${SRC}/*.cpp ${SRC}/*.c)
list(SORT sources)
set(names "")
foreach(f IN LISTS sources)
  file(STRINGS ${f} lines REGEX "^extern \"C\" void janet_module_entry_[A-Za-z0-9_]+\\(JanetTable")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^extern \"C\" void janet_module_entry_([A-Za-z0-9_]+)\\(.*" "\\1"
           entry "${line}")
    string(REPLACE "_47_" "/" name "${entry}")
    string(REPLACE "_45_" "-" name "${name}")
    if(name IN_LIST names)
      message(FATAL_ERROR "native module ${name} has two entries (the second in ${f})")
    endif()
    list(APPEND names "${name}")
  endforeach()
endforeach()
list(SORT names)
if(NOT names)
  message(FATAL_ERROR "no native module entry found below ${SRC}")
endif()
set(TALVO_NATIVE_DECLS "")
set(TALVO_NATIVE_ROWS "")
foreach(name IN LISTS names)
  string(REPLACE "/" "_47_" entry "${name}")
  string(REPLACE "-" "_45_" entry "${entry}")
  string(APPEND TALVO_NATIVE_DECLS "extern \"C\" void janet_module_entry_${entry}(JanetTable *);\n")
  string(APPEND TALVO_NATIVE_ROWS "    {\"${name}\", janet_module_entry_${entry}},\n")
endforeach()
list(LENGTH names TALVO_NATIVE_COUNT)
# configure_file rewrites OUT only when its text changes, so a source edit that
# adds no module recompiles nothing.
configure_file(${TEMPLATE} ${OUT} @ONLY)
