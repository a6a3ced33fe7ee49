# AddressSanitizer + UBSan for the test build. UBSan findings abort so CTest sees them.
add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
