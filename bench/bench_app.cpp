// Opening the vault face and switching folders on a large vault: 100,000
// nodes over 1,000 folders, two of which hold 10,000 files each. Times are
// wall-clock milliseconds per operation, the widgets shown on the offscreen
// platform and their pending events (layout, painting) processed.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QTreeView>
#include <memory>
#include <string>

#include "browser/dialogs.h"
#include "browser/pane_models.h"
#include "browser/vault_browser.h"
#include "vault/random.h"
#include "vault/vault_index.h"
#include "vault/vault_state.h"

namespace calcvault {
namespace {

constexpr int kNodes = 100'000;
constexpr int kFolders = 1'000;
constexpr int kBigFolderFiles = 10'000;

// Answers nothing: the benchmarks never ask.
class NoDialogs final : public Dialogs {
public:
    void information(QWidget*, const QString&, const QString&) override {}
    void error(QWidget*, const QString&, const QString&) override {}
    bool ask_yes_no(QWidget*, const QString&, const QString&) override { return false; }
    Answer ask_yes_no_cancel(QWidget*, const QString&, const QString&) override { return Answer::Cancel; }
    std::optional<QString> ask_text(QWidget*, const QString&, const QString&) override {
        return std::nullopt;
    }
    QStringList choose_files(QWidget*, const QString&) override { return {}; }
    QString choose_folder(QWidget*, const QString&) override { return {}; }
};

// A vault as the program writes it: 10 top-level folders holding the other
// folders; the first two of those hold 10,000 files each, the rest of the
// files are spread over the remaining folders. Node ids are real UUIDs.
struct LargeVault {
    QTemporaryDir home;
    std::unique_ptr<VaultState> state;
    NoDialogs dialogs;
    std::unique_ptr<VaultBrowser> browser;
    std::string big_a, big_b;

    LargeVault() {
        state = std::make_unique<VaultState>(home.path().toStdString());
        state->create_vault_dir();
        state->setup_secure_temp();
        SecureBytes dek(32);
        random_bytes(dek);
        state->set_dek(std::move(dek));

        std::vector<std::string> folders;
        for (int i = 0; i < kFolders; ++i) {
            const std::string id = random_uuid();
            state->add_node(folder_node(id, "תיקייה " + std::to_string(i),
                                        i < 10 ? std::string() : folders[static_cast<std::size_t>(i % 10)]));
            folders.push_back(id);
        }
        big_a = folders[10];
        big_b = folders[11];
        const int files = kNodes - kFolders;
        for (int i = 0; i < files; ++i) {
            std::size_t folder;
            if (i < 2 * kBigFolderFiles) {
                folder = 10 + static_cast<std::size_t>(i % 2);
            } else {
                folder = 12 + static_cast<std::size_t>(i) % (kFolders - 12);
            }
            state->add_node(file_node(random_uuid(), "מסמך " + std::to_string(i) + ".pdf", folders[folder],
                                      random_uuid() + ".enc",
                                      human_readable_size(static_cast<std::uint64_t>(i) * 977),
                                      "/home/user/Documents/project/" + std::to_string(i) + ".pdf"));
        }
        state->save_index();

        browser = std::make_unique<VaultBrowser>(*state, dialogs);
        browser->resize(1000, 650);
        browser->show();
        QApplication::processEvents();
    }
};

// Made on first use and dropped in main() while the application object still
// exists: widgets must not outlive it.
std::unique_ptr<LargeVault> large_vault;

LargeVault& vault() {
    if (!large_vault) large_vault = std::make_unique<LargeVault>();
    return *large_vault;
}

void BM_LoadIndex(benchmark::State& st) {
    LargeVault& v = vault();
    for (auto _ : st) {
        v.state->load_index();
        benchmark::DoNotOptimize(v.state->node_count());
    }
    st.counters["nodes"] = static_cast<double>(v.state->node_count());
}
BENCHMARK(BM_LoadIndex)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_FillFace(benchmark::State& st) {
    LargeVault& v = vault();
    for (auto _ : st) {
        v.browser->refresh_folder_tree();
        v.browser->select_folder("root");
        QApplication::processEvents();
    }
    st.counters["tree_rows"] =
        static_cast<double>(v.browser->folder_model()->rowCount(v.browser->folder_row("root")));
}
BENCHMARK(BM_FillFace)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// Load, fill the tree and list the top level: opening beyond key derivation.
void BM_OpenVaultFace(benchmark::State& st) {
    LargeVault& v = vault();
    for (auto _ : st) {
        v.browser->clear_panes();
        v.state->load_index();
        v.browser->refresh_folder_tree();
        v.browser->select_folder("root");
        QApplication::processEvents();
    }
}
BENCHMARK(BM_OpenVaultFace)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// One folder switch per iteration, alternating between the two big folders.
void BM_SwitchFolder(benchmark::State& st) {
    LargeVault& v = vault();
    v.browser->refresh_folder_tree();
    bool to_a = true;
    for (auto _ : st) {
        v.browser->select_folder(to_a ? v.big_a : v.big_b);
        QApplication::processEvents();
        to_a = !to_a;
    }
    st.counters["rows"] = static_cast<double>(v.browser->file_model()->rowCount());
}
BENCHMARK(BM_SwitchFolder)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
}  // namespace calcvault

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    calcvault::large_vault.reset();
    return 0;
}
