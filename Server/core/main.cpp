#include "Server/core/TethradMain.h"
#include "Server/managers/ManagersComponent.h"

int main(int argc, char** argv) {
    installManagersComponent();
    return tethradMain(argc, argv);
}
