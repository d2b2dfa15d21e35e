hi clear
let g:colors_name = "quiet"
