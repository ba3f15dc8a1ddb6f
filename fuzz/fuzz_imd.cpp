// libFuzzer target for the ImageDisk parser and the reads of its decoded content.
//
// Build with -DKOLVATINE_FUZZ=ON (see CMakeLists.txt) and run ./build/fuzz/fuzz_imd fuzz/corpus/fuzz_imd
// -max_len=8192 -max_total_time=600.
