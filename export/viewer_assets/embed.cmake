# Writes OUTPUT, a C++ source that holds the viewer's page, script and style (the files beside this
# script) as byte arrays, so that an export never depends on where the program is installed.
#   cmake -DOUTPUT=<file.cpp> -P export/viewer_assets/embed.cmake
get_filename_component(here ${CMAKE_CURRENT_LIST_FILE} DIRECTORY)
set(text "// Generated from export/viewer_assets/ by embed.cmake at build time; do not edit.\n")
string(APPEND text "#include <string_view>\n\nnamespace velmora::exporting::viewer_assets {\n")
foreach(entry page:viewer.html script:viewer.js style:viewer.css)
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 name)
  list(GET parts 1 file)
  file(READ ${here}/${file} bytes HEX)
  string(LENGTH "${bytes}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
  string(APPEND text "\nstd::string_view ${name}() {\n"
    "  static constexpr unsigned char bytes[] = {${bytes}};\n"
    "  return {reinterpret_cast<const char*>(bytes), ${size}};\n}\n")
endforeach()
string(APPEND text "\n}  // namespace velmora::exporting::viewer_assets\n")
file(WRITE ${OUTPUT}.new "${text}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
