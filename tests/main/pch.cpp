// The source the sanitized builds' precompiled test header is made with (see
// tests/CMakeLists.txt); it holds nothing of its own.
