# The headers write their contracts as plain // comments before a name (or
# after it on its line): Doxygen reads them as ///, ///<.
s|^\([[:space:]]*\)//\([^/]\)|\1///\2|
s|^\([[:space:]]*\)//$|\1///|
s|\([;,{]\)[[:space:]]*//\([^/<]\)|\1 ///<\2|
