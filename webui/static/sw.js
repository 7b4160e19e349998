// The download worker comes with the page's downloads; until then it does
// nothing.
