try { Request.Evaluate('[1'); } catch (e) { Request.WriteText(e.message); }
var d = new Date(); Request.SetVariable('d', d);