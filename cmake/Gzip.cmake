# murmurly_gzip(<target> <file>): <file>.gz beside <file>, made at build time
# by a target of that name that `all` builds. Compressed the way Debian wants
# installed documentation: best compression, no name or time stamp inside.
find_program(MURMURLY_GZIP gzip REQUIRED)
function(murmurly_gzip target file)
  add_custom_command(
    OUTPUT "${file}.gz"
    COMMAND "${MURMURLY_GZIP}" --best --no-name --keep --force "${file}"
    DEPENDS "${file}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${file}.gz")
endfunction()
