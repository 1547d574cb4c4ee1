# Turns a file into a C++ source that registers its bytes as a named resource of the program.
# Run as: cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=resource-name -P EmbedResource.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}"
"// Made from ${INPUT} at build time; edit that file instead.\n"
"#include \"platform/vcl/Classes.h\"\n\n"
"namespace {\n\n"
"const char kData[] = {\n    ${bytes}'\\0'};\n\n"
"const ResourceRegistration registration(\"${NAME}\", std::string_view(kData, ${size}));\n\n"
"}  // namespace\n")
