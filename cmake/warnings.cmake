# Warnings for the project's own targets.
function(hollowgate_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
    # g++ 12 misreads coroutine frames allocated by the awaitable promise.
    -Wno-mismatched-new-delete)
endfunction()
