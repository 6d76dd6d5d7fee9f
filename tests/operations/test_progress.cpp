// Progress of long tasks: the counts shown, the counting passes, the reports
// of import, extraction and deletion, and their cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "operations/extract.h"
#include "operations/import.h"
#include "operations/progress.h"
#include "ops_fixture.h"
#include "support/index_records.h"

namespace calcvault::testing {
namespace {

// Binary units held in 64 bits, so products such as 10 * GB or 150 GB are computed without
// overflowing int.
constexpr std::uint64_t KB = 1024, MB = KB * 1024, GB = MB * 1024;

// Builds a snapshot whose first field, `counted`, is set. A default snapshot leaves it unset,
// which is how the table tells "not counted yet" (-1) from "counted and found nothing" (1000).
ProgressSnapshot counted(std::uint64_t files_done, std::uint64_t files_total, std::uint64_t bytes_done,
                         std::uint64_t bytes_total) {
    return {true, files_done, files_total, bytes_done, bytes_total};
}

// The expected line with each size written in brackets: "[1.2 GB]" stands for
// the size led by a left-to-right mark.
std::string line(std::string text) {
    std::string out;
    // Going byte by byte is enough for the Hebrew text: in UTF-8 no byte of a multi-byte character
    // equals an ASCII bracket, so those characters are copied whole.
    for (char c : text) {
        if (c == '[')
            out += "\u200E";
        else if (c != ']')
            out += c;
    }
    return out;
}

// The text and the bar follow different rules. Both sizes take the unit of the total and round to
// tenths: 2 MB + 52429 is just over 2.05 MB and shows as 2.1. The bar rounds down: 3 of 7 files is
// 428.57 and gives 428. It follows either files or bytes, neither the larger share nor a blend:
// 900 of 1000 small files gives 900 although the bytes stand at 10, while 9 of 10 large files
// gives 100 because the bytes do.
TEST(ProgressText, CountsFilesAndBytesInTheTotalsUnit) {
    const struct {
        const char* what;
        ProgressSnapshot s;
        const char* text;
        // Thousandths of the bar, from 0 to 1000. -1 asks for a moving bar, and done above total
        // is held at 1000.
        int permille;
    } cases[] = {
        {"not counted yet: a moving bar", {}, "", -1},
        {"the example", counted(12, 340, 1288490189, 4 * GB), "12 מתוך 340 קבצים · [1.2 GB] מתוך [4.0 GB]",
         300},
        {"one file says it by its bytes", counted(0, 1, 300 * MB, 900 * MB), "[300.0 MB] מתוך [900.0 MB]",
         333},
        {"the part done in the total's unit", counted(1, 3, 512 * KB, 3 * GB),
         "1 מתוך 3 קבצים · [0.0 GB] מתוך [3.0 GB]", 0},
        {"tenths rounded to the nearest", counted(2, 4, 1536 * KB - 1, 2 * MB + 52429),
         "2 מתוך 4 קבצים · [1.5 MB] מתוך [2.1 MB]", 731},
        {"below a kilobyte in bytes", counted(1, 2, 10, 1000), "1 מתוך 2 קבצים · [10 B] מתוך [1000 B]", 500},
        {"no bytes (deletion): files only", counted(3, 7, 0, 0), "3 מתוך 7 קבצים", 428},
        {"one file without bytes", counted(0, 1, 0, 0), "0 מתוך 1 קבצים", 0},
        {"nothing to go through", counted(0, 0, 0, 0), "", 1000},
        {"many small files fill by files", counted(900, 1000, 1 * MB, 100 * MB),
         "900 מתוך 1000 קבצים · [1.0 MB] מתוך [100.0 MB]", 900},
        {"few large files fill by bytes", counted(9, 10, 1 * GB, 10 * GB),
         "9 מתוך 10 קבצים · [1.0 GB] מתוך [10.0 GB]", 100},
        {"more done than counted (a file grew)", counted(5, 4, 9 * MB, 8 * MB),
         "4 מתוך 4 קבצים · [8.0 MB] מתוך [8.0 MB]", 1000},
        {"huge totals do not overflow", counted(1, 2, std::uint64_t{1} << 62, std::uint64_t{1} << 63),
         "1 מתוך 2 קבצים · [4294967296.0 GB] מתוך [8589934592.0 GB]", 500},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(progress_detail_text(c.s), line(c.text)) << c.what;
        EXPECT_EQ(progress_permille(c.s), c.permille) << c.what;
    }
}

// Whether a task can be cancelled is fixed when its progress is constructed; a request on a plain
// one is dropped, not remembered. The free helpers accept a null progress, so operations can run
// without one.
TEST(TaskProgressTest, OnlyACancellableTaskTakesACancel) {
    TaskProgress plain;
    plain.request_cancel();
    EXPECT_FALSE(plain.cancel_requested());
    TaskProgress cancellable(true);
    cancellable.request_cancel();
    EXPECT_TRUE(cancellable.cancel_requested());
    EXPECT_FALSE(cancel_requested(nullptr));
    report_item(nullptr, 5);  // no progress: nothing to report to

    // Totals are what turn a snapshot into a counted one, even before any item is done.
    TaskProgress p;
    EXPECT_FALSE(p.snapshot().counted);
    p.set_totals({3, 30});
    // An item's end adds one file and its bytes, while add_bytes moves the bytes alone: 10 + 4
    // gives 14 bytes but still one file.
    p.item_done(10);
    p.add_bytes(4);
    const ProgressSnapshot s = p.snapshot();
    EXPECT_TRUE(s.counted);
    EXPECT_EQ(s.files_done, 1u);
    EXPECT_EQ(s.bytes_done, 14u);
    EXPECT_EQ(s.files_total, 3u);
    EXPECT_EQ(s.bytes_total, 30u);
}

// Cancel tests need a task that is really under way, so the operation runs on a second thread
// while the test thread watches its counts and asks it to stop.
class ProgressOpsTest : public VaultFixture {
protected:
    // `n` files of `size` bytes in `dir`, named f000, f001, ...
    std::vector<fs::path> make_files(const fs::path& dir, int n, std::size_t size) {
        std::vector<fs::path> out;
        for (int i = 0; i < n; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "f%03d", i);
            out.push_back(dir / name);
            // The fill letter cycles through a to z, so neighbouring files differ in content; f026
            // has the same letter as f000.
            write(out.back(), std::string(size, static_cast<char>('a' + i % 26)));
        }
        return out;
    }

    // Runs `work` on a thread and asks its progress to stop once `after`
    // items are done; returns when the work has ended.
    template <class Work>
    void cancel_after(TaskProgress& progress, std::uint64_t after, Work work) {
        // The wait that follows ends only when `after` items are reported, so `after` must not
        // exceed what the work will report. The request may land some items later, so tests can
        // rely on at least `after` items, not on an exact number.
        std::thread worker(work);
        while (progress.snapshot().files_done < after) std::this_thread::yield();
        progress.request_cancel();
        // Joining makes it valid to read what the work wrote through its reference captures, such
        // as an outcome, and keeps those locals alive for as long as the thread uses them.
        worker.join();
    }
};

// The totals come from a pass made before the work, so both must agree on what an item is. If they
// differed, the bar would stop short of its end or reach it early.
TEST_F(ProgressOpsTest, CountingPassesMatchWhatTheImportGoesThrough) {
    write(src / "top" / "a.txt", std::string(1000, 'a'));
    write(src / "top" / "sub" / "b.txt", std::string(24, 'b'));
    // An empty folder adds nothing to the count, since folders are not items.
    fs::create_directories(src / "top" / "empty");
    std::error_code no_links;
    fs::create_symlink(src / "top" / "a.txt", src / "top" / "link-to-file", no_links);
    // Creating symbolic links can need a privilege, on Windows for example. The non-throwing
    // overload turns that into a skipped test.
    if (no_links) GTEST_SKIP() << "this system makes no symbolic links here: " << no_links.message();
    write(src / "elsewhere" / "big.bin", std::string(5000, 'x'));
    // The 5000 bytes behind this link would show up in the totals if the count followed it.
    fs::create_directory_symlink(src / "elsewhere", src / "top" / "link-to-folder");
    // The link to a file is one item (refused) without bytes; the link to a
    // folder is not entered.
    const ProgressTotals folder = count_folder(src / "top");
    // Three items are a.txt, b.txt and the refused link; the bytes are 1000 + 24.
    EXPECT_EQ(folder.files, 3u);
    EXPECT_EQ(folder.bytes, 1024u);
    // A path that does not exist is still an item, with no bytes, because the caller named it.
    const ProgressTotals files =
        count_files({src / "top" / "a.txt", src / "top" / "link-to-file", src / "missing"});
    EXPECT_EQ(files.files, 3u);
    EXPECT_EQ(files.bytes, 1000u);

    TaskProgress progress;
    progress.set_totals(folder);
    import_directory(*state, src / "top", "", {}, &progress);
    const ProgressSnapshot s = progress.snapshot();
    // The refused link has to be reported as done too, or this would end at 2 of 3.
    EXPECT_EQ(s.files_done, folder.files);
    EXPECT_EQ(s.bytes_done, folder.bytes);
    EXPECT_EQ(progress_permille(s), 1000);
}

// One large file moves the bar while it is sealed and while it is unsealed,
// and still counts for exactly its bytes once done.
TEST_F(ProgressOpsTest, ALargeFileReportsItsBytesOnTheWay) {
    const std::size_t size = 6 << 20;
    write(src / "big.bin", std::string(size, 'z'));
    const fs::path out = home / "out";
    fs::create_directories(out);
    // The order matters: the first round imports the file, and the second extracts the single node
    // that the first one left.
    for (const bool extracting : {false, true}) {
        const std::string id = extracting ? state->node_ids().front() : std::string();
        TaskProgress progress;
        const ProgressTotals totals =
            extracting ? count_nodes(*state, {id}, true) : count_files({src / "big.bin"});
        progress.set_totals(totals);
        if (extracting)
            _extract_nodes_recursive(*state, {id}, out, false, &progress);
        else
            import_files(*state, {src / "big.bin"}, "", {}, &progress);
        const ProgressSnapshot s = progress.snapshot();
        EXPECT_EQ(s.files_done, 1u) << extracting;
        // Compared with the counted total and not with `size`, because extraction counts the bytes
        // of the container, which need not equal those of the plain file.
        EXPECT_EQ(s.bytes_done, totals.bytes) << extracting << ": exactly the item's bytes in the end";
        EXPECT_GT(progress.byte_reports(), 4u) << extracting << ": the bar moves within the file";
        EXPECT_EQ(state->node_count(), extracting ? 0u : 1u);
    }
    EXPECT_EQ(fs::file_size(out / "big.bin"), size);

    // What a file reports on its way never goes beyond what it was counted
    // for (a file that grew), and its end makes up the rest.
    TaskProgress progress;
    {
        // The second 60 is cut to the 40 still open, so the item stands at 100 and its end has
        // nothing to add.
        ItemProgress item(&progress, 100);
        const ByteProgress on_bytes = item.on_bytes();
        on_bytes(60);
        on_bytes(60);
        EXPECT_EQ(progress.snapshot().bytes_done, 100u);
        item.done();
    }
    {
        // This item reports 20 of its 50 on the way, and done() adds the other 30: 100 + 50 gives
        // the 150 checked below.
        ItemProgress item(&progress, 50);
        item.on_bytes()(20);
        item.done();
    }
    EXPECT_EQ(progress.snapshot().bytes_done, 150u);
    EXPECT_EQ(progress.snapshot().files_done, 2u);
    // Without a progress the callback is an empty function, so code that reports bytes has to test
    // it before calling.
    ItemProgress none(nullptr, 10);
    EXPECT_FALSE(none.on_bytes());
    none.done();
}

// An imported file disappears from its source folder, so what is still on disk tells which files
// the cancelled import never reached. That split is then held against the outcome, the progress,
// the saved index and the containers.
TEST_F(ProgressOpsTest, CancelledImportKeepsWhatWasAddedAndLeavesTheRest) {
    const auto files = make_files(src, 200, 2000);
    TaskProgress progress(true);
    progress.set_totals(count_files(files));
    ImportOutcome outcome;
    cancel_after(progress, 3, [&] { outcome = import_files(*state, files, "", {}, &progress); });

    std::set<std::string> gone, stayed;
    for (const auto& f : files) (fs::exists(f) ? stayed : gone).insert(f.filename().string());
    EXPECT_GE(gone.size(), 3u);
    EXPECT_FALSE(stayed.empty()) << "the import stopped early";
    EXPECT_EQ(outcome.added, gone.size());
    EXPECT_EQ(outcome.not_added, 0u) << "what was not reached is not a failure";
    EXPECT_EQ(progress.snapshot().files_done, gone.size());
    // Everything finished is sealed and listed in the saved index; the files
    // not reached are whole where they were.
    std::set<std::string> saved;
    for (const auto& e : testing::all_nodes(saved_index())) saved.insert(e.name.value());
    EXPECT_EQ(saved, gone);
    EXPECT_EQ(containers().size(), gone.size());
    for (const auto& name : stayed) EXPECT_EQ(read(src / name).size(), 2000u) << name;
}

TEST_F(ProgressOpsTest, CancelledFolderImportLeavesTheFoldersOfWhatStayed) {
    for (const char* sub : {"one", "two", "three"}) make_files(src / "top" / sub, 60, 500);
    TaskProgress progress(true);
    progress.set_totals(count_folder(src / "top"));
    ImportOutcome outcome;
    cancel_after(progress, 2, [&] { outcome = import_directory(*state, src / "top", "", {}, &progress); });

    std::size_t on_disk = 0;
    for (const auto& e : fs::recursive_directory_iterator(src / "top"))
        if (e.is_regular_file()) ++on_disk;
    EXPECT_GT(on_disk, 0u);
    // No file is lost or held twice: the three folders started with 60 files each, so 2 added
    // would leave 178 on disk.
    EXPECT_EQ(outcome.added + on_disk, 180u);
    EXPECT_EQ(outcome.not_added, 0u);
    std::size_t saved_files = 0;
    // Folder nodes are listed in the index as well, so only nodes of type "file" are summed, each
    // comparison adding 0 or 1.
    for (const auto& e : testing::all_nodes(saved_index())) saved_files += e.type == "file";
    EXPECT_EQ(saved_files, outcome.added);
    EXPECT_TRUE(fs::is_directory(src / "top")) << "it still holds files";
}

TEST_F(ProgressOpsTest, CancelledExtractionKeepsWhatCameOutOutAndTheRestIn) {
    const std::string folder = add_folder_node("F", "");
    std::vector<std::string> ids;
    for (int i = 0; i < 150; ++i)
        ids.push_back(add_file_node("n" + std::to_string(i) + ".txt", folder, "content"));
    state->save_index();
    const fs::path out = home / "out";
    fs::create_directories(out);
    TaskProgress progress(true);
    progress.set_totals(count_nodes(*state, {folder}, true));
    EXPECT_EQ(progress.snapshot().files_total, 150u);
    // The contents are all alike, so one container's size times 150 stands for the whole folder.
    // The folder itself adds neither a file nor bytes.
    EXPECT_EQ(progress.snapshot().bytes_total, 150 * fs::file_size(container_of(ids[0])));
    ExtractOutcome outcome;
    // The index is saved by the same work after the extraction returns, so the checks on the saved
    // index see the state after the cancel.
    cancel_after(progress, 2, [&] {
        outcome = _extract_nodes_recursive(*state, {folder}, out, false, &progress);
        state->save_index();
    });

    EXPECT_GE(outcome.extracted, 2u);
    EXPECT_LT(outcome.extracted, 150u);
    EXPECT_EQ(outcome.failed, 0u);
    std::size_t out_count = 0;
    // Extraction takes a node out of the vault, so a missing node marks a file that came out.
    for (const auto& id : ids) out_count += !has_node(id);
    EXPECT_EQ(out_count, outcome.extracted);
    std::size_t written = 0;
    // Reading back each file present also shows that the cancel left no half-written file behind.
    for (const auto& e : fs::directory_iterator(out / "F")) {
        EXPECT_EQ(read(e.path()), "content");
        ++written;
    }
    EXPECT_EQ(written, outcome.extracted);
    // The folder keeps what stayed inside, and so does the saved index.
    EXPECT_TRUE(has_node(folder));
    // The 1 is the folder node, which has no container: with 2 files out, 149 nodes and 148
    // containers remain.
    EXPECT_EQ(saved_index().size(), 1 + 150 - outcome.extracted);
    EXPECT_EQ(containers().size(), 150 - outcome.extracted);
}

TEST_F(ProgressOpsTest, DeletionReportsEveryFileAndIgnoresCancel) {
    const std::string folder = add_folder_node("F", "");
    const std::string sub = add_folder_node("S", folder);
    // Even numbers go to the subfolder and odd ones to its parent, 3 and 2 files, so the count has
    // to go down a level. With the loose file that makes 6.
    for (int i = 0; i < 5; ++i) add_file_node("x" + std::to_string(i), i % 2 ? folder : sub, "x");
    const std::string loose = add_file_node("loose", "", "y");
    TaskProgress progress;  // deletion is not cancellable
    // The last argument leaves bytes out of the count, so the progress of a deletion goes by files
    // alone.
    progress.set_totals(count_nodes(*state, {folder, loose, folder}, false));
    EXPECT_EQ(progress.snapshot().files_total, 6u) << "a node named twice counts once";
    EXPECT_EQ(progress.snapshot().bytes_total, 0u);
    // Requested before the deletion starts, so if it were honoured, nodes would be left over
    // below.
    progress.request_cancel();
    delete_nodes(*state, {folder, loose}, &progress);
    EXPECT_EQ(progress.snapshot().files_done, 6u);
    EXPECT_TRUE(nodes().empty());
    EXPECT_TRUE(containers().empty());
}

}  // namespace
}  // namespace calcvault::testing
