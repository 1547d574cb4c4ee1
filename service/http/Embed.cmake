# Turns a file into a C++ source that defines its bytes as http::assets::NAME (a string_view).
# Run as: cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=kName -P Embed.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/EmbedBytes.cmake)
vostem_embed_bytes("${INPUT}" bytes size)
file(WRITE "${OUTPUT}"
"// Made from ${INPUT} at build time; edit that file instead.\n"
"#include \"service/http/Assets.h\"\n\n"
"namespace http::assets {\n\n"
"static const char ${NAME}Data[] = {\n    ${bytes}'\\0'};\n\n"
"const std::string_view ${NAME}(${NAME}Data, ${size});\n\n"
"}  // namespace http::assets\n")
