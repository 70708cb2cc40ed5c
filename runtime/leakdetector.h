#pragma once

// Only meaningful in debug builds; constructing one elsewhere stops the program.
class LeakDetector {
public:
    LeakDetector();
};
