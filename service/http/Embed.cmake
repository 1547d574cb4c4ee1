# Turns a file into a C++ source that defines its bytes as http::assets::NAME (a string_view).
# Run as: cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=kName -P Embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}"
"// Made from ${INPUT} at build time; edit that file instead.\n"
"#include \"service/http/Assets.h\"\n\n"
"namespace http::assets {\n\n"
"static const char ${NAME}Data[] = {\n    ${bytes}'\\0'};\n\n"
"const std::string_view ${NAME}(${NAME}Data, ${size});\n\n"
"}  // namespace http::assets\n")
