#include "app/startup.hpp"

int main(int argc, char** argv) {
    return runTool(argc, argv);
}
