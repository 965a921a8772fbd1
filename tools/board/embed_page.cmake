# Makes the boards' pages into a C++ source: each page's HTML with its style and script
# inlined (the station's board, kBoardPage; the line's board, kLinePage). The tiles and
# charts both draw come from tiles.js, their style from board.css.
# cmake -DPAGE_DIR=... -DOUT=... -P embed_page.cmake
file(READ ${PAGE_DIR}/board.css board_css)
file(READ ${PAGE_DIR}/tiles.js tiles_js)
function(klv_page name html_file)
  file(READ ${PAGE_DIR}/${html_file} html)
  foreach(part IN ITEMS board.css line.css tiles.js board.js line.js)
    string(TOUPPER "${part}" marker)
    string(REPLACE "." "_" marker "${marker}")
    if(html MATCHES "/\\*@${marker}@\\*/")
      file(READ ${PAGE_DIR}/${part} text)
      string(REPLACE "/*@${marker}@*/" "${text}" html "${html}")
    endif()
  endforeach()
  string(FIND "${html}" ")KLVPAGE\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${html_file} holds the literal's end marker")
  endif()
  set(page_${name} "${html}" PARENT_SCOPE)
endfunction()
klv_page(board board.html)
klv_page(line line.html)
file(WRITE ${OUT}.tmp "// Made from tools/board/page/ at build time; edit those files.\n"
  "#include \"tools/board/board_page.h\"\n\nnamespace klv::tools {\n\n"
  "extern const char kBoardPage[] = R\"KLVPAGE(${page_board})KLVPAGE\";\n\n"
  "extern const char kLinePage[] = R\"KLVPAGE(${page_line})KLVPAGE\";\n\n"
  "}  // namespace klv::tools\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
