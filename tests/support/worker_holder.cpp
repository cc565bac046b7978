// A program that keeps its standard input open from a worker thread after its main
// thread has ended, as some daemons do: /proc/<pid>/fd then shows nothing, though the
// process still holds the line. Argument: how many seconds the worker stays.
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 300;
    std::thread([seconds] { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }).detach();
    pthread_exit(nullptr);
}
