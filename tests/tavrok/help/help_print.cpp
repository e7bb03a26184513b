// Prints one help page the way the help command does: the page and a newline on standard output,
// coloured exactly when standard output is a terminal. The argument is the topic's number.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tavrok/help.hpp"
#include "tavrok/ui.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: tavrok-help-print <TOPIC_NUMBER>\n", stderr);
        return 2;
    }
    const int number = std::atoi(argv[1]);
    if (number < 0 || number >= static_cast<int>(tavrok::cli::kHelpTopicCount)) return 2;
    const auto topic = static_cast<tavrok::cli::HelpTopic>(number);
    if (auto printed = tavrok::cli::print_line(tavrok::cli::render_help(topic)); !printed) {
        std::fprintf(stderr, "writing help output: %s\n", printed.error().text().c_str());
        return 1;
    }
    return 0;
}
