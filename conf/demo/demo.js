// The demo site's script: a document of the site manifest. It checks what
// the page loaded and writes the results into the page, as text for the
// reader and as data-* attributes on #checks for the browser test; it sets
// data-video once the video's metadata has loaded (or failed to).
(function () {
  'use strict';
  var checks = document.getElementById('checks');

  function show(name, ok, text) {
    var item = document.getElementById('check-' + name);
    item.className = ok ? 'ok' : 'bad';
    item.querySelector('span').textContent = text;
  }

  checks.setAttribute('data-script', 'ran');
  show('script', true, 'ran');

  var styled = getComputedStyle(document.documentElement)
                   .getPropertyValue('--demo-stylesheet').trim() === 'applied';
  checks.setAttribute('data-stylesheet', styled ? 'applied' : 'missing');
  show('stylesheet', styled, styled ? 'applied' : 'not applied');

  // An image reports through its load or error event, or has done so
  // already when this deferred script runs.
  function watchImage(name, shouldLoad, loadedText, refusedText) {
    var image = document.getElementById(name + '-image');
    function report() {
      var loaded = image.naturalWidth > 0;
      checks.setAttribute('data-' + name, loaded ? 'loaded' : 'refused');
      show(name, loaded === shouldLoad, loaded ? loadedText : refusedText);
    }
    if (image.complete) {
      report();
    } else {
      image.addEventListener('load', report);
      image.addEventListener('error', report);
    }
  }
  watchImage('murk', true, 'loaded', 'did not load');
  watchImage('outside', false, 'loaded (web blocking is off)',
             'refused');

  var video = document.getElementById('demo-video');
  function videoLoaded() {
    checks.setAttribute('data-video', 'metadata');
    show('video', true, 'loaded: ' + video.duration.toFixed(1) + ' s, ' +
         video.videoWidth + 'x' + video.videoHeight);
  }
  function videoFailed() {
    checks.setAttribute('data-video', 'failed');
    show('video', false, 'failed to load');
  }
  if (video.readyState >= 1) {
    videoLoaded();
  } else {
    video.addEventListener('loadedmetadata', videoLoaded);
    video.addEventListener('error', videoFailed);
  }
})();
