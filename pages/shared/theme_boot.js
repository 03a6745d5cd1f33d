// theme_boot.js: a classic script at the head of every page with a theme, run before the first
// paint: it puts the stored theme (or the page's forced `theme` parameter, or the operating
// system's scheme for "system") on the root element, so a light page never starts dark.
// theme.js takes over when the modules run; its rules are the same.
(function () {
  var choice = 'system';
  try {
    choice = localStorage.getItem('ql-theme') || 'system';
  } catch (e) {
    // no storage: system
  }
  var forced = new URLSearchParams(location.search).get('theme');
  if (forced === 'light' || forced === 'dark') choice = forced;
  var light = choice === 'light';
  if (choice !== 'light' && choice !== 'dark') {
    try {
      light = matchMedia('(prefers-color-scheme: light)').matches;
    } catch (e) {
      light = false;
    }
  }
  document.documentElement.classList.add(light ? 'theme-light' : 'theme-dark');
})();
