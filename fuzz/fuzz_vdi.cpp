// libFuzzer target for the VDI header, block-mapped reads and the write path (block allocation,
// block map and count updates) over an in-memory container.
//
// Build with -DKOLVATINE_FUZZ=ON (see CMakeLists.txt) and run ./build/fuzz/fuzz_vdi fuzz/corpus/fuzz_vdi
// -max_len=8192 -max_total_time=600.
