<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" indent="yes" encoding="UTF-16"/>
  <xsl:key name="by-qty" match="item" use="@qty"/>
  <xsl:template match="/">
    <r><xsl:copy-of select="document('file:///etc/passwd')"/><xsl:copy-of select="document('http://127.0.0.1:1/x')"/>
    <xsl:for-each select="//item"><xsl:for-each select="//item"><xsl:for-each select="//*">
      <i n="{count(key('by-qty', @qty))}"><xsl:number level="any"/></i></xsl:for-each></xsl:for-each></xsl:for-each></r>
  </xsl:template>
</xsl:stylesheet>
