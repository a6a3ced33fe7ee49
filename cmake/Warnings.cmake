# Warnings are errors on our own code; system headers are exempt.
# GCC 12 reports false positives from inside libstdc++'s string code at -O2/-O3
# (array-bounds, stringop-overflow and -overread, restrict); those checks are left to the
# sanitizer build and to clang.
function(velmo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
                                             -Wno-restrict)
  endif()
endfunction()
