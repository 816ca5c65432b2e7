#include "frame/calldesk_main.h"

int main(int, char**) { return 0; }
