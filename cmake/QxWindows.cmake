# What every Windows build of the project shares (the top root and tests/windows).
# The oldest Windows the programs support: Windows 7 (0x0601). The SDK headers then hide every
# newer call, so using one fails the build; scripts/test-windows checks the programs' import
# tables too, since the static runtime is not governed by these macros.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601)
# The programs are linked without symbols in their release form, so that the files the tests run
# are byte for byte the files the packages carry (no strip between them).
add_link_options($<$<CONFIG:Release>:-s>)
