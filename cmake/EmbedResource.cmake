# Turns a file into a C++ source that registers its bytes as a named resource of the program.
# Run as: cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=resource-name -P EmbedResource.cmake
include(${CMAKE_CURRENT_LIST_DIR}/EmbedBytes.cmake)
vostem_embed_bytes("${INPUT}" bytes size)
file(WRITE "${OUTPUT}"
"// Made from ${INPUT} at build time; edit that file instead.\n"
"#include \"platform/vcl/Classes.h\"\n\n"
"namespace {\n\n"
"const char kData[] = {\n    ${bytes}'\\0'};\n\n"
"const ResourceRegistration registration(\"${NAME}\", std::string_view(kData, ${size}));\n\n"
"}  // namespace\n")
