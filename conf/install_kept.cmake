# Installs the files a user edits (.murkgaterc, gateway.html, the access list,
# the rule-file samples) without replacing the user's copies. Run by
# "cmake --install" with these set:
#   kept_source_dir  the folder holding the shipped files (conf/)
#   kept_files       "SOURCE=NAME" pairs: a shipped file and its installed name
#   kept_dest        the destination folder, DESTDIR and prefix included
# A file not yet there is installed. One that is there and differs stays as
# it is, and the shipped one goes beside it as NAME.new, with one line saying
# so; for .murkgaterc also one line for each directive the shipped file sets
# that the kept one does not, so that the user sees what an upgrade brings.

# The install script runs under old policies; this file wants IN_LIST.
cmake_policy(PUSH)
cmake_policy(VERSION 3.20)

# The directive words a configuration text sets, lower case: the first word
# of every line once its comment ("#" anywhere) is gone.
function(kept_directives text out)
  set(words "")
  # Neither list separators nor brackets (which would hide them) survive.
  string(REGEX REPLACE "[][;]" " " text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  foreach(line IN LISTS lines)
    string(FIND "${line}" "#" hash)
    if(hash GREATER -1)
      string(SUBSTRING "${line}" 0 ${hash} line)
    endif()
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    string(REGEX MATCH "^[^ \t]+" word "${line}")
    string(TOLOWER "${word}" word)
    list(APPEND words "${word}")
  endforeach()
  list(REMOVE_DUPLICATES words)
  set(${out} "${words}" PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY "${kept_dest}")
foreach(pair IN LISTS kept_files)
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 source)
  list(GET parts 1 name)
  set(shipped "${kept_source_dir}/${source}")
  set(target "${kept_dest}/${name}")
  if(NOT EXISTS "${target}")
    message(STATUS "Installing: ${target}")
    file(COPY_FILE "${shipped}" "${target}")
    continue()
  endif()
  file(READ "${shipped}" shipped_text)
  file(READ "${target}" kept_text)
  if(shipped_text STREQUAL kept_text)
    message(STATUS "Up-to-date: ${target}")
    continue()
  endif()
  file(COPY_FILE "${shipped}" "${target}.new")
  message(NOTICE "Kept your ${target}; the shipped one is beside it as ${name}.new")
  if(name STREQUAL ".murkgaterc")
    kept_directives("${shipped_text}" shipped_words)
    kept_directives("${kept_text}" kept_words)
    foreach(word IN LISTS shipped_words)
      if(NOT word IN_LIST kept_words)
        message(NOTICE "  ${name}.new sets '${word}', which yours does not")
      endif()
    endforeach()
  endif()
endforeach()
cmake_policy(POP)
