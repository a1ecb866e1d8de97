# Installs the desktop entry of the tovrane: link handler, naming the installed program by its
# absolute path (known only when installing). The path is written as it is unless it holds a
# character the entry rules reserve: simple readers of the Exec key (xdg-open's) split it at
# spaces and keep quotes in the program name. Such a path is quoted, with '"', '`', '$' and '\'
# escaped inside the quotes, and then '\' escaped once more as the key's string value.
set(entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/com.tovrane.app.desktop")
file(READ "${CMAKE_CURRENT_LIST_DIR}/com.tovrane.app.desktop.in" text)
set(program "${CMAKE_INSTALL_PREFIX}/bin/tovrane")
string(REPLACE "%" "%%" program "${program}")
string(REGEX MATCH "[ \t\n\"'><~|&;$*?#()`]" reserved "${program}")
string(FIND "${program}" "\\" backslash)
if(reserved OR NOT backslash EQUAL -1)
  string(REGEX REPLACE "([\"`$\\])" "\\\\\\1" program "${program}")
  string(REPLACE "\\" "\\\\" program "${program}")
  set(program "\"${program}\"")
endif()
string(REPLACE "@PROGRAM@" "${program}" text "${text}")
message(STATUS "Installing: ${entry}")
file(WRITE "${entry}" "${text}")
