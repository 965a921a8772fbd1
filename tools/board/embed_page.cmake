# Makes the board's page into a C++ source: the HTML with its style and script inlined.
# cmake -DPAGE_DIR=... -DOUT=... -P embed_page.cmake
file(READ ${PAGE_DIR}/board.html html)
file(READ ${PAGE_DIR}/board.css css)
file(READ ${PAGE_DIR}/board.js js)
string(REPLACE "/*@BOARD_CSS@*/" "${css}" html "${html}")
string(REPLACE "/*@BOARD_JS@*/" "${js}" html "${html}")
string(FIND "${html}" ")KLVPAGE\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the page holds the literal's end marker")
endif()
file(WRITE ${OUT}.tmp "// Made from tools/board/page/ at build time; edit those files.\n"
  "#include \"tools/board/board_page.h\"\n\nnamespace klv::tools {\n\n"
  "extern const char kBoardPage[] = R\"KLVPAGE(${html})KLVPAGE\";\n\n}  // namespace klv::tools\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
