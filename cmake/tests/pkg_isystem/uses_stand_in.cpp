// Compiled by no one: the test reads only the command that would compile it.
