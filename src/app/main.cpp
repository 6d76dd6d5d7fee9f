#include <QApplication>
#include <QDir>

#include <memory>

#include "app/calculator_vault_app.h"
#include "browser/dialogs.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    auto* window = new calcvault::CalculatorVaultApp(QDir::homePath().toStdString(),
                                                     std::make_shared<calcvault::QtDialogs>());
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    return app.exec();
}
