namespace shell::serve {}
