  // Page side of screen sharing: filled in when sharing lands; until then
  // the display-capture request goes to the web view unchanged.
