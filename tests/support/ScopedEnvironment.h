// Environment variables set for this process (and the programs it starts)
// while the owner lives; each gets back its earlier value, or goes, at the end.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment()
    {
        for (auto entry = saved.rbegin(); entry != saved.rend(); ++entry) {
            if (entry->hadValue) {
                setenv(entry->name.c_str(), entry->value.c_str(), 1);
            } else {
                unsetenv(entry->name.c_str());
            }
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const std::string& name, const std::string& value)
    {
        Saved entry{name, false, ""};
        if (const char* previous = std::getenv(name.c_str())) {
            entry.hadValue = true;
            entry.value = previous;
        }
        saved.push_back(entry);
        setenv(name.c_str(), value.c_str(), 1);
    }

private:
    struct Saved {
        std::string name;
        bool hadValue;
        std::string value;
    };
    std::vector<Saved> saved;
};
