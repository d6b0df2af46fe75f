// The dashboard served at GET "/debug": one self-contained page (style and
// script inline) that calls the service from the browser. Its two chart
// libraries load from a public CDN asynchronously, pinned by version and
// checked by subresource integrity; when they cannot load (offline, blocked)
// the timeline and the graph fall back to plain text and every other panel
// works as before.
#include "handlers/service.hpp"

namespace velmorinth_service::handlers {

namespace {

// The whole page is one raw string, so its text must never contain the closing delimiter, a
// parenthesis followed by PAGE and a quote. Its script polls "/health" every 5 seconds without a
// token and the emotion route every 3 seconds with the one typed in, keeping the last 20 points.
// Searches send a vector of zeros as long as the embedding_dim last reported (768 until then). The
// graph links each result to the next, so its edges show result order, not stored relations.
// pctBar maps a range to a width: valence 0.5 in -1..1 gives 100*1.5/2 = 75%.
constexpr std::string_view kDebugPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Velmorinth Debug</title>
<script async src="https://cdn.jsdelivr.net/npm/chart.js@4.4.1/dist/chart.umd.js" integrity="sha384-dug+JxfBvklEQdJ4AYuBBAIScUz0bVN73xpy273gcAwHjb3qI0fXmuYNaNfdyYJG" crossorigin="anonymous"></script>
<script async src="https://cdn.jsdelivr.net/npm/d3@7.9.0/dist/d3.min.js" integrity="sha384-CjloA8y00+1SDAUkjs099PVfnY2KmDC2BZnws9kh8D/lX1s46w6EPhpXdqMfjK6i" crossorigin="anonymous"></script>
<style>
:root{--bg:#0f1117;--card:#181b24;--line:#2a2f3d;--text:#e4e7ef;--muted:#8b93a7;--accent:#6ea8fe;--good:#3ecf8e;--bad:#f0616d}
*{box-sizing:border-box}
body{margin:0;padding:16px;background:var(--bg);color:var(--text);font:14px/1.45 system-ui,-apple-system,"Segoe UI",sans-serif}
.card{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:14px 16px;margin-bottom:14px}
h1{font-size:20px;margin:0 0 4px}h2{font-size:15px;margin:0 0 10px}
.muted{color:var(--muted)}
.row{display:flex;flex-wrap:wrap;gap:8px;align-items:center}
input,button{background:#0c0e14;color:var(--text);border:1px solid var(--line);border-radius:6px;padding:6px 8px;font:inherit}
button{cursor:pointer;background:#243049}
#token{flex:1;min-width:240px}
.tiles{display:grid;grid-template-columns:repeat(auto-fit,minmax(120px,1fr));gap:8px;margin-top:10px}
.tile{border:1px solid var(--line);border-radius:8px;padding:8px}.tile b{display:block;font-size:18px}
.grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(340px,1fr));gap:14px}
.bar{height:8px;background:#0c0e14;border-radius:4px;overflow:hidden}.bar>span{display:block;height:100%;background:var(--accent)}
pre{white-space:pre-wrap;word-break:break-word;max-height:220px;overflow:auto;background:#0c0e14;padding:8px;border-radius:6px}
.result{border-top:1px solid var(--line);padding:8px 0}
table{width:100%;border-collapse:collapse}td,th{border-bottom:1px solid var(--line);padding:4px;text-align:left}
.good{color:var(--good)}.bad{color:var(--bad)}
</style>
</head>
<body>
<div class="card">
<h1>Velmorinth Embedded Debugger</h1>
<div>Live emotional memory inspection without a frontend build step.</div>
<div class="muted">Search and emotion calls need an access token; the token inspector needs an admin token.</div>
</div>
<div class="card">
<div class="row"><input id="token" placeholder="Bearer token for protected panels"><button id="refresh">Refresh</button></div>
<div class="tiles">
<div class="tile"><span class="muted">Embedding</span><b id="tileEmbedding">768</b></div>
<div class="tile"><span class="muted">Queue</span><b id="tileQueue">0</b></div>
<div class="tile"><span class="muted">Memories</span><b id="tileMemories">0</b></div>
<div class="tile"><span class="muted">WAL</span><b id="tileWal">?</b></div>
</div>
</div>
<div class="grid">
<div class="card"><h2>Memory Search</h2>
<div class="row"><input id="query" placeholder="query"><button id="search">Search</button></div>
<div class="row" style="margin-top:6px">
<input id="minValence" type="number" step="0.1" placeholder="min_valence">
<input id="maxValence" type="number" step="0.1" placeholder="max_valence">
<input id="minArousal" type="number" step="0.1" placeholder="min_arousal">
<input id="emotionBoost" type="number" step="0.1" placeholder="emotion_boost">
</div>
<div id="searchStatus" class="muted" style="margin-top:6px"></div>
<div id="searchResults"></div>
</div>
<div class="card"><h2>Emotion Timeline</h2><canvas id="emotionChart" height="180"></canvas><pre id="emotionText"></pre></div>
<div class="card"><h2>WAL Status</h2>
<div>Ready: <b id="walReady">-</b></div>
<div>Last Compact: <b id="walCompact">-</b></div>
<div>Queue Depth: <b id="walQueue">0/0</b></div>
<div class="bar"><span id="walBar" style="width:0%"></span></div>
<pre id="walLog"></pre>
</div>
<div class="card"><h2>Memory Graph</h2><div id="graph" style="height:280px"></div></div>
<div class="card"><h2>Token Inspector</h2><button id="loadTokens">Load Tokens</button><div id="tokens"></div></div>
</div>
<script>
(function(){
"use strict";
var embeddingLength=768,emotionHistory=[],emotionChart=null;
function $(id){return document.getElementById(id);}
function esc(s){return String(s).replace(/&/g,"&amp;").replace(/</g,"&lt;");}
function headers(){
  var h={"Content-Type":"application/json"},t=$("token").value.trim();
  if(t){h["Authorization"]=t.indexOf("Bearer ")===0?t:"Bearer "+t;}
  return h;
}
function call(method,url,body,auth){
  var opts={method:method,headers:auth?headers():{}};
  if(body!==undefined){opts.body=JSON.stringify(body);}
  return fetch(url,opts).then(function(res){
    return res.text().then(function(text){
      var data={};
      if(text){try{data=JSON.parse(text);}catch(e){data={raw:text};}}
      if(!res.ok){throw new Error(data.message||data.error||(res.status+" "+res.statusText));}
      return {data:data,res:res};
    });
  });
}
function localTime(secs){return new Date(secs*1000).toLocaleString();}
function loadHealth(){
  return call("GET","/health",undefined,false).then(function(r){
    var d=r.data;
    embeddingLength=d.embedding_dim||embeddingLength;
    $("tileEmbedding").textContent=d.embedding_dim;
    $("tileQueue").textContent=d.queue_depth;
    $("tileMemories").textContent=d.current_memory_count;
    $("tileWal").textContent=d.wal_ok?"OK":"BAD";
    $("walReady").textContent=(d.db_ok&&d.wal_ok)?"Ready":"Degraded";
    $("walReady").className=(d.db_ok&&d.wal_ok)?"good":"bad";
    $("walCompact").textContent=d.last_compaction_ts?localTime(d.last_compaction_ts):"-";
    $("walQueue").textContent=d.queue_depth+"/"+d.queue_limit;
    var pct=d.queue_limit?Math.min(100,Math.max(0,100*d.queue_depth/d.queue_limit)):0;
    $("walBar").style.width=pct+"%";
    $("walLog").textContent=JSON.stringify(d,null,2);
  }).catch(function(e){$("walLog").textContent=e.message;});
}
function drawEmotion(){
  if(window.Chart){
    var labels=emotionHistory.map(function(p){return p.t;});
    if(!emotionChart){
      emotionChart=new window.Chart($("emotionChart"),{type:"line",data:{labels:labels,datasets:[
        {label:"Valence",data:emotionHistory.map(function(p){return p.v;}),borderColor:"#3ecf8e"},
        {label:"Arousal",data:emotionHistory.map(function(p){return p.a;}),borderColor:"#6ea8fe"}]},
        options:{animation:false,scales:{y:{min:-1,max:1}}}});
    }else{
      emotionChart.data.labels=labels;
      emotionChart.data.datasets[0].data=emotionHistory.map(function(p){return p.v;});
      emotionChart.data.datasets[1].data=emotionHistory.map(function(p){return p.a;});
      emotionChart.update();
    }
    $("emotionText").textContent="";
  }else{
    $("emotionText").textContent=emotionHistory.map(function(p){return p.t+"  Valence "+p.v+"  Arousal "+p.a;}).join("\n");
  }
}
function loadEmotion(){
  return call("GET","/v1/brain/emotion",undefined,true).then(function(r){
    emotionHistory.push({t:new Date().toLocaleTimeString(),v:r.data.valence,a:r.data.arousal});
    while(emotionHistory.length>20){emotionHistory.shift();}
    drawEmotion();
  }).catch(function(){});
}
function zeros(){var z=[];for(var i=0;i<embeddingLength;i++){z.push(0);}return z;}
function num(id){var v=$(id).value;return v===""||isNaN(parseFloat(v))?null:parseFloat(v);}
function pctBar(v,lo,hi){var p=Math.max(0,Math.min(100,100*(v-lo)/(hi-lo)));return '<div class="bar"><span style="width:'+p+'%"></span></div>';}
function runSearch(){
  var filters={},map={min_valence:"minValence",max_valence:"maxValence",min_arousal:"minArousal",emotion_boost:"emotionBoost"};
  Object.keys(map).forEach(function(k){var v=num(map[k]);if(v!==null){filters[k]=v;}});
  var body={query:$("query").value.trim(),embedding:zeros(),k:8,filters:filters};
  return call("POST","/v1/mas/search",body,true).then(function(r){
    var results=r.data.results||r.data.memories||[];
    var valence=r.res.headers.get("X-Emotional-Valence")||"0.0000";
    $("searchStatus").textContent=results.length+" results in "+(r.data.query_ms||0)+" ms, valence "+valence;
    if(!results.length){$("searchResults").innerHTML='<div class="muted">No memories matched the current filters.</div>';return;}
    $("searchResults").innerHTML=results.map(function(m){
      var score=m.score!==undefined?m.score:(m.relevance_score||0),v=m.valence||0,a=m.arousal||0;
      return '<div class="result"><b>'+esc(m.primary_emotion||"Neutral")+'</b> <span class="muted">'+esc(m.created_at||"")+'</span>'+
        '<div>'+String(m.content||m.content_text||"").replace(/</g,"&lt;")+'</div>'+
        '<div class="muted">score '+Number(score).toFixed(3)+' valence '+Number(v).toFixed(2)+' arousal '+Number(a).toFixed(2)+' '+esc(m.category||"uncategorized")+'</div>'+
        pctBar(score,0,1)+pctBar(v,-1,1)+pctBar(a,0,1)+'</div>';
    }).join("");
  }).catch(function(e){$("searchStatus").textContent="Search failed: "+e.message;$("searchResults").innerHTML="";});
}
function loadGraph(){
  return call("POST","/v1/mas/search",{query:"",embedding:zeros(),k:20,filters:{}},true).then(function(r){
    var results=r.data.results||r.data.memories||[];
    var nodes=results.map(function(m,i){
      var text=m.content||m.content_text;
      return {id:m.id||("m"+i),label:text?String(text).slice(0,30):("memory-"+(i+1)),valence:m.valence||0};
    });
    var links=[];for(var i=1;i<nodes.length;i++){links.push({source:nodes[i-1].id,target:nodes[i].id});}
    var box=$("graph");box.innerHTML="";
    if(!window.d3){
      box.innerHTML=nodes.map(function(n){return '<div class="'+(n.valence>=0?"good":"bad")+'">'+esc(n.label)+'</div>';}).join("");
      return;
    }
    var d3=window.d3,w=box.clientWidth||340,h=280;
    var svg=d3.select(box).append("svg").attr("width",w).attr("height",h);
    var link=svg.selectAll("line").data(links).enter().append("line").attr("stroke","#2a2f3d");
    var node=svg.selectAll("circle").data(nodes).enter().append("circle").attr("r",7)
      .attr("fill",function(d){return d.valence>=0?"#3ecf8e":"#f0616d";});
    node.append("title").text(function(d){return d.label;});
    d3.forceSimulation(nodes).force("link",d3.forceLink(links).id(function(d){return d.id;}).distance(62))
      .force("charge",d3.forceManyBody().strength(-180)).force("center",d3.forceCenter(w/2,h/2))
      .on("tick",function(){
        link.attr("x1",function(d){return d.source.x;}).attr("y1",function(d){return d.source.y;})
            .attr("x2",function(d){return d.target.x;}).attr("y2",function(d){return d.target.y;});
        node.attr("cx",function(d){return d.x;}).attr("cy",function(d){return d.y;});
      });
  }).catch(function(e){$("graph").textContent=e.message;});
}
function loadTokens(){
  return call("GET","/v1/auth/tokens",undefined,true).then(function(r){
    var list=r.data.tokens||[];
    if(!list.length){$("tokens").innerHTML='<div class="muted">No active tokens.</div>';return;}
    $("tokens").innerHTML="<table><tr><th>user_id</th><th>role</th><th>token_kind</th><th>expires_at</th><th>last_used</th></tr>"+
      list.map(function(t){return "<tr><td>"+esc(t.user_id)+"</td><td>"+esc(t.role)+"</td><td>"+esc(t.token_kind)+"</td><td>"+
        localTime(t.expires_at)+"</td><td>"+localTime(t.last_used)+"</td></tr>";}).join("")+"</table>";
  }).catch(function(e){$("tokens").textContent=e.message;});
}
var debounce=null;
function searchSoon(){clearTimeout(debounce);debounce=setTimeout(runSearch,250);}
$("search").addEventListener("click",runSearch);
$("query").addEventListener("keyup",searchSoon);
["minValence","maxValence","minArousal","emotionBoost"].forEach(function(id){$(id).addEventListener("change",searchSoon);});
$("loadTokens").addEventListener("click",loadTokens);
$("refresh").addEventListener("click",function(){loadHealth();loadEmotion();loadGraph();});
loadHealth();loadEmotion();loadGraph();
// The chart libraries may arrive after the first calls: draw again once they did.
window.addEventListener("load",function(){if(window.Chart){drawEmotion();}if(window.d3){loadGraph();}});
setInterval(loadHealth,5000);
setInterval(loadEmotion,3000);
})();
</script>
</body>
</html>
)PAGE";

}  // namespace

// Hands out a view of the literal without copying it. The literal has static storage, so the view
// stays valid for the life of the program and callers on several threads may read it at once. The
// text is the same for every caller: whatever differs between users arrives later, through the
// requests the script makes with the token typed into the page. The view's length is found by
// scanning for the first NUL, so a NUL character inside the page would cut it short there.
std::string_view debug_page_html() { return kDebugPage; }

}  // namespace velmorinth_service::handlers
