#pragma once
// One function per row group; each prints its rows (or why it could not).
namespace velnor::bench {

void run_push_bench();
void run_pull_bench();
void run_scan_bench();
void run_scan_memory_bench();
void run_hash_bench();
void run_download_memory_bench();
void run_upload_memory_bench();
// The same rows against the floor of the same requests and statements.
void run_scan_floor_bench();
void run_pull_floor_bench();
void run_push_floor_bench();
// An initial sync both ways against the floor of its requests (--files=N --folders=N).
void run_initial_sync_floor_bench();

}  // namespace velnor::bench
